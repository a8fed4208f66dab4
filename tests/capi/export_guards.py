#!/usr/bin/python3
"""Every C export carries its own fault guard: name, fault result and reach.

A fault inside an export must come back as that export's own "panic in <name>"
and fault result; a guard copied from a neighbour with its name or result left
unchanged still compiles and passes every behaviour test, because no input can
reach a fault. So this reads the exported symbols of the built library and the
export definitions in engine/capi/*.cpp and checks each against one table:

- every exported korvanis_* symbol has a row, and every row an export;
- a guarded export's body is exactly `return guard("<text>", <fault>, ...);`,
  so nothing runs outside the guard, with the row's text and fault result;
- a silent export's body is exactly one guard_silent call (or a try block that
  catches everything and returns the row's fault result);
- an export without a guard calls none.

How the guard itself stores the text and returns the result is tested in
tests/capi/error_state_test.cpp.

Usage: export_guards.py --nm NM --lib LIBRARY --sources ENGINE_CAPI_DIR --header KORVANIS_H
"""

import argparse
import pathlib
import re
import subprocess
import sys

# export -> (kind, fault result, guard text). Kinds: "guard" stores
# "panic in <text>" (the export's own name unless the row says otherwise: file
# readers and writers report under "I/O", and the handle for orbit
# determination under the plain constructor's name); "silent" stores nothing; "none" has
# no guard (nothing in it can fault). Fault results: a status, "NULL", or None
# for a void export.
EXPORTS = {
    "korvanis_context_from_data_dir": ("guard", "NULL"),
    "korvanis_context_from_data_dir_with": ("guard", "NULL"),
    "korvanis_context_new_minimal": ("guard", "NULL"),
    "korvanis_context_with_spk": ("guard", -99),
    "korvanis_default_data_dir": ("guard", "NULL"),
    "korvanis_download_data": ("guard", -99),
    "korvanis_builtsystem_new": ("guard", -99),
    "korvanis_builtsystem_new_for_od": ("guard", -99, "korvanis_builtsystem_new"),
    "korvanis_builtsystem_describe": ("guard", -99),
    "korvanis_iso_to_mjd": ("guard", -99),
    "korvanis_mjd_to_iso": ("guard", -99),
    "korvanis_transform_coordinates": ("guard", -99),
    "korvanis_transform_coordinates_single": ("guard", -99),
    "korvanis_split_gaussian": ("guard", -99),
    "korvanis_eigenvector_max_6x6": ("guard", -99),
    "korvanis_version_string": ("guard", "NULL"),
    "korvanis_versions": ("guard", -1),
    "korvanis_get_observers": ("guard", -99),
    "korvanis_get_states": ("guard", -99),
    "korvanis_propagate": ("guard", -99),
    "korvanis_builtsystem_propagate": ("guard", -99),
    "korvanis_propagation_covariance_at_cartesian": ("guard", -99),
    "korvanis_propagation_covariance_series_cartesian": ("guard", -99),
    "korvanis_propagation_joint_at": ("guard", -99),
    "korvanis_propagation_warnings": ("guard", "NULL"),
    "korvanis_read_ades": ("guard", -99),
    "korvanis_read_ades_with_warnings": ("guard", -99),
    "korvanis_session_new": ("guard", "NULL"),
    "korvanis_session_mask": ("guard", -99),
    "korvanis_session_unmask": ("guard", -99),
    "korvanis_session_unmask_all": ("guard", -99),
    "korvanis_session_diff": ("guard", -99),
    "korvanis_session_refine": ("guard", -99),
    "korvanis_session_get_history": ("guard", -99),
    "korvanis_refine": ("guard", -99),
    "korvanis_builtsystem_refine": ("guard", -99),
    "korvanis_determine": ("guard", -99),
    "korvanis_builtsystem_determine": ("guard", -99),
    "korvanis_evaluate": ("guard", -99),
    "korvanis_builtsystem_evaluate": ("guard", -99),
    "korvanis_compute_impact_probabilities": ("guard", -99, "compute_impact_probabilities"),
    "korvanis_compute_b_planes": ("guard", -99, "compute_b_planes"),
    "korvanis_observations_from_array": ("guard", -99),
    "korvanis_radar_observations_from_array": ("guard", -99),
    "korvanis_last_error": ("silent", "NULL"),
    "korvanis_missing_data_files": ("silent", -99),
    "korvanis_context_free": ("silent", None),
    "korvanis_builtsystem_free": ("silent", None),
    "korvanis_builtsystem_description_free": ("silent", None),
    "korvanis_missing_data_files_free": ("silent", None),
    "korvanis_orbits_batch_free": ("silent", None),
    "korvanis_abi_version": ("none", None),
    "korvanis_string_free": ("none", None),
    "korvanis_versions_free": ("none", None),
    "korvanis_observer_result_free": ("none", None),
    "korvanis_state_result_free": ("none", None),
    "korvanis_propagation_result_free": ("none", None),
    "korvanis_tagged_covariance_series_free": ("none", None),
    "korvanis_orbit_covariance_free": ("none", None),
    "korvanis_observations_free": ("none", None),
    "korvanis_radar_observations_free": ("none", None),
    "korvanis_compute_impact_probabilities_result_free": ("none", None),
    "korvanis_compute_b_planes_result_free": ("none", None),
    "korvanis_od_result_free": ("none", None),
    "korvanis_session_free": ("silent", None),
    "korvanis_session_n_observations": ("none", None),
    "korvanis_session_n_masked": ("none", None),
    "korvanis_session_n_active": ("none", None),
    "korvanis_session_is_masked": ("none", None),
    "korvanis_session_history_len": ("none", None),
    "korvanis_determine_results_free": ("none", None),
    "korvanis_evaluate_result_free": ("none", None),
    "korvanis_plan_result_free": ("none", None),
    "korvanis_evaluate_plan": ("guard", -99),
    "korvanis_ephemeris_result_free": ("none", None),
    "korvanis_generate_ephemeris": ("guard", -99),
    "korvanis_builtsystem_generate_ephemeris": ("guard", -99),
    "korvanis_ephemeris_write_csv": ("guard", -99, "I/O"),
    "korvanis_ephemeris_write_json": ("guard", -99, "I/O"),
    "korvanis_ephemeris_write_parquet": ("guard", -99, "I/O"),
    "korvanis_events_write_csv": ("guard", -99, "I/O"),
    "korvanis_events_write_json": ("guard", -99, "I/O"),
    "korvanis_events_write_parquet": ("guard", -99, "I/O"),
    "korvanis_fit_summary_write_csv": ("guard", -99, "I/O"),
    "korvanis_fit_summary_write_json": ("guard", -99, "I/O"),
    "korvanis_fit_summary_write_parquet": ("guard", -99, "I/O"),
    "korvanis_residuals_write_csv": ("guard", -99, "I/O"),
    "korvanis_residuals_write_json": ("guard", -99, "I/O"),
    "korvanis_residuals_write_parquet": ("guard", -99, "I/O"),
    "korvanis_query_horizons": ("guard", -99),
    "korvanis_query_horizons_vectors": ("guard", -99),
    "korvanis_query_observations": ("guard", -99),
    "korvanis_query_radar": ("guard", -99),
    "korvanis_query_sbdb_with_warnings": ("guard", -99),
    "korvanis_query_sbdb": ("guard", -99),
    "korvanis_orbits_read_csv": ("guard", -99, "I/O"),
    "korvanis_orbits_write_csv": ("guard", -99, "I/O"),
    "korvanis_orbits_read_json": ("guard", -99, "I/O"),
    "korvanis_orbits_write_json": ("guard", -99, "I/O"),
    "korvanis_orbits_read_parquet": ("guard", -99, "I/O"),
    "korvanis_orbits_write_parquet": ("guard", -99, "I/O"),
}


def masked(text):
    """`text` with comments blanked and literal contents replaced by '_', same length,
    so that brackets and commas inside them do not count."""
    out = list(text)
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out[i:j] = " " * (j - i)
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out[i:j] = [ch if ch == "\n" else " " for ch in text[i:j]]
            i = j
        elif c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum())):
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out[i + 1:j] = "_" * (j - i - 1)
            i = j + 1
        else:
            i += 1
    return "".join(out)


def matching(m, i):
    """Index of the bracket closing the one at m[i]."""
    pairs = {"(": ")", "{": "}", "[": "]"}
    stack = []
    for j in range(i, len(m)):
        if m[j] in pairs:
            stack.append(pairs[m[j]])
        elif m[j] in ")}]":
            if not stack or stack.pop() != m[j]:
                return -1
            if not stack:
                return j
    return -1


def split_args(m, text, open_paren, close_paren, count):
    """The first `count` top-level arguments of a call and the rest, from the
    original text. Angle brackets count as brackets only where a template
    argument list opens or closes (no space before them)."""
    args, depth, start = [], 0, open_paren + 1
    for j in range(open_paren + 1, close_paren):
        if len(args) == count:
            break
        if m[j] in "([{<" and not (m[j] == "<" and m[j - 1] == " "):
            depth += 1
        elif m[j] in ")]}>" and not (m[j] == ">" and m[j - 1] in " -"):
            depth -= 1
        elif m[j] == "," and depth == 0:
            args.append(text[start:j].strip())
            start = j + 1
    args.append(text[start:close_paren].strip())
    return args


# `extern "C" const char* ` with the literal masked.
DEFINITION_HEAD = re.compile(r'\s*(extern\s+"_"\s+)?((const|unsigned|struct)\s+)*[A-Za-z_][\w:<>]*(\s*\*|\s+const\b)*\s*')


def definitions(paths):
    """export name -> list of (path, original body, masked body)."""
    found = {}
    for path in paths:
        text = path.read_text(encoding="utf-8")
        m = masked(text)
        for d in re.finditer(r"\b(korvanis_[a-z0-9_]+)\s*\(", m):
            line_start = m.rfind("\n", 0, d.start()) + 1
            head = m[line_start:d.start()]
            # A definition starts its line with a return type, not a call.
            if not DEFINITION_HEAD.fullmatch(head):
                continue
            close = matching(m, d.end() - 1)
            if close < 0:
                continue
            rest = m[close + 1:]
            body_open = close + 1 + (len(rest) - len(rest.lstrip()))
            if body_open >= len(m) or m[body_open] != "{":
                continue  # a declaration
            body_close = matching(m, body_open)
            found.setdefault(d.group(1), []).append(
                (path, text[body_open:body_close + 1], m[body_open:body_close + 1]))
    return found


def status_values(header):
    return {k: int(v) for k, v in re.findall(r"#define\s+(KORVANIS_\w+)\s+\(?(-?\d+)\)?", header)}


def fault_value(arg, statuses):
    """`int32_t{KORVANIS_PANIC}`, `static_cast<T*>(nullptr)`, `-1`... as -99, "NULL", -1."""
    a = re.sub(r"\s+", "", arg)
    while True:
        b = re.sub(r"^static_cast<[^()]*>\((.*)\)$", r"\1", a)
        b = re.sub(r"^(?:std::)?\w+\{(.*)\}$", r"\1", b)
        b = re.sub(r"^\((.*)\)$", r"\1", b)
        if b == a:
            break
        a = b
    if a in ("nullptr", "NULL"):
        return "NULL"
    if a in statuses:
        return statuses[a]
    if re.fullmatch(r"-?\d+", a):
        return int(a)
    return f"unreadable fault result {arg!r}"


GUARD = r"(?:(?:::)?korvanis::)?(?:capi::)?"


def guard_call(m, text, name, pattern):
    """(arguments, error) of a body that is exactly one call to `name`, or None."""
    # Using-declarations run nothing and may come first.
    lead = re.match(r"\{\s*(?:using\s[^;]*;\s*)*" + pattern + GUARD + name + r"\s*\(", m)
    if not lead:
        return None
    open_paren = lead.end() - 1
    close = matching(m, open_paren)
    if close < 0 or not re.fullmatch(r"\)\s*;\s*\}", m[close:]):
        return [], f"the body does more than return {name}(...): something runs outside the guard"
    return split_args(m, text, open_paren, close, 2), None


def classify(text, m, statuses):
    """(kind, fault, guard text, error) of one export body."""
    call = guard_call(m, text, "guard", r"return\s+")
    if call:
        args, error = call
        if error:
            return None, None, None, error
        literal = re.fullmatch(r'"([^"\\]*)"', args[0]) if args else None
        if len(args) != 3 or not literal:
            return None, None, None, f"guard(...) without a literal name: {args}"
        return "guard", fault_value(args[1], statuses), literal.group(1), None
    call = guard_call(m, text, "guard_silent", r"(?:return\s+)?")
    if call:
        args, error = call
        if error:
            return None, None, None, error
        return "silent", fault_value(args[0], statuses) if len(args) == 2 else None, None, None
    caught = re.fullmatch(r"\{\s*try\s*(\{.*\})\s*catch\s*\(\s*\.\.\.\s*\)\s*\{\s*return\s+([^;]+);\s*\}\s*\}", m, re.S)
    if caught and matching(caught.group(1), 0) == len(caught.group(1)) - 1:
        return "silent", fault_value(caught.group(2), statuses), None, None
    if re.search(r"\bguard(_silent)?\s*\(", m):
        return None, None, None, "a guard that does not wrap the whole body"
    return "none", None, None, None


def describe(kind, fault):
    if kind == "none":
        return "no guard"
    guard = "a guard" if kind == "guard" else "a silent guard"
    return f"{guard} returning {fault}" if fault is not None else f"{guard} on a void export"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nm", required=True)
    parser.add_argument("--lib", required=True)
    parser.add_argument("--sources", required=True)
    parser.add_argument("--header", required=True)
    args = parser.parse_args()

    listing = subprocess.run([args.nm, "-D", "--defined-only", args.lib], check=True, capture_output=True,
                             text=True).stdout
    exported = {line.split()[-1] for line in listing.splitlines() if line.split() and
                line.split()[-1].startswith("korvanis_") and len(line.split()) == 3 and line.split()[1] != "A"}
    statuses = status_values(pathlib.Path(args.header).read_text(encoding="utf-8"))
    found = definitions(sorted(pathlib.Path(args.sources).glob("*.cpp")))

    problems = []
    for name in sorted(exported - EXPORTS.keys()):
        problems.append(f"{name}: exported but has no row in the guard table")
    for name in sorted(EXPORTS.keys() - exported):
        problems.append(f"{name}: has a row but is not exported")
    for name in sorted(exported & EXPORTS.keys()):
        defs = found.get(name, [])
        if len(defs) != 1:
            problems.append(f"{name}: {len(defs)} definitions found in {args.sources}")
            continue
        path, text, m = defs[0]
        kind, fault, guard_text, error = classify(text, m, statuses)
        if error:
            problems.append(f"{name} ({path.name}): {error}")
            continue
        want = EXPORTS[name]
        want_text = want[2] if len(want) > 2 else name
        if (kind, fault) != want[:2]:
            problems.append(f"{name} ({path.name}): {describe(kind, fault)}, want {describe(*want[:2])}")
        if kind == "guard" and guard_text != want_text:
            problems.append(f"{name} ({path.name}): guard stores \"panic in {guard_text}\", "
                            f"want \"panic in {want_text}\"")
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        sys.exit(1)
    print(f"{len(exported)} exports checked")


if __name__ == "__main__":
    main()
