// The per-thread failure state and the fault guard behind every export.
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "capi/error_state.h"
#include "capi/guard.h"
#include "korvanis.h"
#include "text/fault.h"

namespace korvanis::capi {
namespace {

using namespace std::string_literals;

// These tests drive the stored message and the missing-files list directly, then let faults escape
// through guard and guard_silent to see what each one returns and stores. The state belongs to the
// thread and outlives a test, so a test that depends on it sets it first. Storing a message
// empties the list, so a test that needs both stores the message before the files. This helper
// copies the names into strings before the release, because they cannot be read afterwards, and on
// every read it also checks that the release resets the record.
std::vector<std::string> read_missing_files_checking_release() {
  CMissingDataFiles m{};
  EXPECT_EQ(korvanis_missing_data_files(&m), 0);
  std::vector<std::string> names(m.names, m.names + m.count);
  korvanis_missing_data_files_free(&m);
  EXPECT_EQ(m.names, nullptr);
  EXPECT_EQ(m.count, 0u);
  return names;
}

TEST(LastError, NulByteStoresUnknownError) {
  set_last_error("before"s);
  // The s suffix keeps the bytes behind the NUL, giving a string of 11 bytes. A plain literal
  // would end at "bad" and never reach the NUL check.
  set_last_error("bad\0message"s);
  EXPECT_STREQ(korvanis_last_error(), "unknown error");
  // This string is one NUL byte long, not empty, so it is replaced, while the truly empty message
  // below is stored as it is.
  set_last_error("\0"s);
  EXPECT_STREQ(korvanis_last_error(), "unknown error");
  set_last_error("");
  EXPECT_STREQ(korvanis_last_error(), "");
}

TEST(LastError, EveryStoredMessageClearsTheMissingFiles) {
  // A name with a NUL inside cannot be handed out as a C string. Its entry becomes "?" instead of
  // being dropped, so the count stays 3 and the other names keep their places.
  const std::vector<std::string> names{"de440.bsp", "bi\0as.dat"s, "gm_de440.tpc"};
  set_missing_files(names);
  EXPECT_EQ(read_missing_files_checking_release(), (std::vector<std::string>{"de440.bsp", "?", "gm_de440.tpc"}));
  // Reading does not consume the list.
  EXPECT_EQ(read_missing_files_checking_release().size(), 3u);
  set_last_error("another failure");
  EXPECT_TRUE(read_missing_files_checking_release().empty());
}

TEST(LastError, ThreadsKeepTheirOwnState) {
  set_last_error("main thread");
  // This must follow set_last_error, which would otherwise clear the list.
  set_missing_files(std::vector<std::string>{"a.bsp"});
  std::string seen_fresh;
  // Starting from a non-empty list means the empty result below must have been read by the worker.
  std::vector<std::string> seen_files{"sentinel"};
  // The worker writes the captured locals by reference. Joining before they are read keeps the
  // access free of a race.
  std::thread([&] {
    seen_fresh = korvanis_last_error();
    seen_files = read_missing_files_checking_release();
    set_last_error("worker");
  }).join();
  EXPECT_EQ(seen_fresh, "");
  EXPECT_TRUE(seen_files.empty());
  EXPECT_STREQ(korvanis_last_error(), "main thread");
  EXPECT_EQ(read_missing_files_checking_release(), std::vector<std::string>{"a.bsp"});
}

// Destroyed after the thread's error state, because it was constructed before it.
struct TeardownProbe {
  // The probe dies with its thread, so it reports through pointers to variables of the test, which
  // live until after the join. They stay null until the thread sets them.
  const char** error = nullptr;
  std::int32_t* status = nullptr;
  ~TeardownProbe() {
    if (error) *error = korvanis_last_error();
    CMissingDataFiles m{};
    if (status) *status = korvanis_missing_data_files(&m);
    // A failing export during teardown must not escape either.
    char buf[2];
    // A timestamp does not fit in 2 bytes, so this call fails and has a message to store when the
    // thread's state is already gone. An exception leaving a destructor would end the process.
    korvanis_mjd_to_iso(60310.0, 0, buf, sizeof buf);
  }
};

TEST(LastError, ReadDuringThreadTeardownGivesNull) {
  const char* error = "sentinel";
  std::int32_t status = 0;
  std::thread([&] {
    // Thread-local objects are destroyed in reverse order of construction. Declared after
    // set_last_error, the probe would run while the error state still existed and the test would
    // prove nothing.
    thread_local TeardownProbe probe;
    probe.error = &error;
    probe.status = &status;
    set_last_error("worker failure");
  }).join();
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(status, KORVANIS_PANIC);
}

// ---- fault guard ---------------------------------------------------------

struct GuardCase {
  const char* what;
  void (*throw_fault)();
};

// The three differ in how they can be caught: the library's own fault, a std::out_of_range from
// at(), and an int, which no handler for std::exception would catch.
const GuardCase kFaults[] = {
    {"internal fault", [] { fault("broken invariant"); }},
    {"index out of bounds", [] { (void)std::vector<int>{}.at(3); }},
    {"foreign exception", [] { throw 42; }},
};

TEST(FaultGuard, AnyEscapingFaultBecomesThePanicText) {
  for (const GuardCase& c : kFaults) {
    SCOPED_TRACE(c.what);
    // A non-empty list makes it visible that storing the panic text clears it.
    set_missing_files(std::vector<std::string>{"x.bsp"});
    EXPECT_EQ(guard("korvanis_split_gaussian", std::int32_t{KORVANIS_PANIC}, [&]() -> std::int32_t {
                c.throw_fault();
                return 0;
              }),
              KORVANIS_PANIC);
    EXPECT_STREQ(korvanis_last_error(), "panic in korvanis_split_gaussian");
    EXPECT_TRUE(read_missing_files_checking_release().empty());

    EXPECT_EQ(guard("korvanis_version_string", static_cast<char*>(nullptr), [&]() -> char* {
                c.throw_fault();
                return c_string("unreached");
              }),
              nullptr);
    EXPECT_STREQ(korvanis_last_error(), "panic in korvanis_version_string");

    // The fault result here is not the panic code, so a guard that returned a fixed status instead
    // of its argument would fail.
    EXPECT_EQ(guard("korvanis_versions", std::int32_t{KORVANIS_INVALID_ARGUMENT}, [&]() -> std::int32_t {
                c.throw_fault();
                return 0;
              }),
              KORVANIS_INVALID_ARGUMENT);
    EXPECT_STREQ(korvanis_last_error(), "panic in korvanis_versions");

    // The name goes into the text as given; it need not be that of an export.
    EXPECT_EQ(guard("I/O", std::int32_t{KORVANIS_PANIC}, [&]() -> std::int32_t {
                c.throw_fault();
                return 0;
              }),
              KORVANIS_PANIC);
    EXPECT_STREQ(korvanis_last_error(), "panic in I/O");
  }
}

// Memory that runs out, or a size no container can hold, is the caller's
// status and text, not a fault.
struct ResourceCase {
  const char* what;
  void (*exhaust)();
  // Expected when the guard's own fault result is KORVANIS_PANIC; another fault result takes
  // precedence over it.
  std::int32_t status;
  const char* text;
};

const ResourceCase kExhaustions[] = {
    {"failed allocation", [] { throw std::bad_alloc(); }, KORVANIS_ALLOCATION_FAILED, "out of memory in "},
    {"reserve beyond max_size",
     [] {
       std::vector<double> v;
       // One element above max_size makes reserve throw std::length_error before it tries to
       // allocate, so no memory is used up.
       v.reserve(v.max_size() + 1);
     },
     KORVANIS_INVALID_ARGUMENT, "size beyond memory in "},
};

TEST(FaultGuard, ExhaustedMemoryIsAStatusNotAPanic) {
  for (const ResourceCase& c : kExhaustions) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(guard("korvanis_determine", std::int32_t{KORVANIS_PANIC}, [&]() -> std::int32_t {
                c.exhaust();
                return 0;
              }),
              c.status);
    EXPECT_EQ(std::string(korvanis_last_error()), std::string(c.text) + "korvanis_determine");
    // A pointer export gives NULL, and one whose fault result is not -99 keeps it.
    EXPECT_EQ(guard("korvanis_version_string", static_cast<char*>(nullptr), [&]() -> char* {
                c.exhaust();
                return c_string("unreached");
              }),
              nullptr);
    EXPECT_EQ(std::string(korvanis_last_error()), std::string(c.text) + "korvanis_version_string");
    // Only the bad_alloc row tells the two rules apart here: its own status would be
    // KORVANIS_ALLOCATION_FAILED, while the other row's status equals the fault result.
    EXPECT_EQ(guard("korvanis_versions", std::int32_t{KORVANIS_INVALID_ARGUMENT}, [&]() -> std::int32_t {
                c.exhaust();
                return 0;
              }),
              KORVANIS_INVALID_ARGUMENT);
    // The silent guard gives the status and stores nothing.
    set_last_error("earlier failure");
    EXPECT_EQ(guard_silent(std::int32_t{KORVANIS_PANIC}, [&]() -> std::int32_t {
                c.exhaust();
                return 0;
              }),
              c.status);
    EXPECT_STREQ(korvanis_last_error(), "earlier failure");
  }
}

TEST(FaultGuard, NormalResultsPassUntouched) {
  set_last_error("earlier failure");
  // A failing status that the body returns normally is passed on unchanged, and the guard adds no
  // message of its own.
  EXPECT_EQ(guard("korvanis_iso_to_mjd", std::int32_t{KORVANIS_PANIC}, [] { return std::int32_t{-3}; }), -3);
  EXPECT_EQ(guard("korvanis_iso_to_mjd", std::int32_t{KORVANIS_PANIC}, [] { return std::int32_t{0}; }), 0);
  EXPECT_STREQ(korvanis_last_error(), "earlier failure");
}

TEST(FaultGuard, SilentGuardsStoreNothing) {
  for (const GuardCase& c : kFaults) {
    SCOPED_TRACE(c.what);
    set_last_error("earlier failure");
    // Set after the message, since the reverse order would leave no list whose survival could be
    // checked.
    set_missing_files(std::vector<std::string>{"kept.bsp"});
    EXPECT_EQ(guard_silent(std::int32_t{KORVANIS_PANIC}, [&]() -> std::int32_t {
                c.throw_fault();
                return 0;
              }),
              KORVANIS_PANIC);
    bool ran = false;
    // This form has no result to compare, so the flag shows that the body ran up to the throw and
    // that the exception ended inside the guard.
    guard_silent([&] {
      ran = true;
      c.throw_fault();
    });
    EXPECT_TRUE(ran);
    EXPECT_STREQ(korvanis_last_error(), "earlier failure");
    EXPECT_EQ(read_missing_files_checking_release(), std::vector<std::string>{"kept.bsp"});
  }
}

}  // namespace
}  // namespace korvanis::capi
