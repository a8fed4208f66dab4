"""BuiltSystem construction checks on the stand-in engine with a built
context: the key is refused before any engine call, a None divisor names
itself, and for_od frees a handle it cannot describe."""
import pytest


@pytest.mark.parametrize("make, exc, text", [
    (lambda k: k.BuiltSystem(3, 0), RuntimeError, "unknown or unsupported force model tier: 3"),
    (lambda k: k.BuiltSystem(-1, 0), RuntimeError, "unknown or unsupported force model tier: -1"),
    (lambda k: k.BuiltSystem.for_od(3), RuntimeError, "unknown or unsupported force model tier: 3"),
    (lambda k: k.BuiltSystem(2, 3), RuntimeError, "unknown frame code: 3 (code -1)"),
    (lambda k: k.BuiltSystem(2, -1), RuntimeError, "unknown frame code: -1 (code -1)"),
    (lambda k: k.BuiltSystem(2, 0, None), TypeError, "argument 'encounter_timescale_divisor': "),
    (lambda k: k.BuiltSystem(2, "0"), TypeError, "argument 'frame': 'str' object cannot be interpreted as an integer"),
    (lambda k: k.BuiltSystem(2.0, 0), TypeError, "argument 'force_model': 'float' object cannot be interpreted as an"),
    (lambda k: k.BuiltSystem.for_od("2"), TypeError, "argument 'force_model': 'str' object cannot be interpreted as"),
])
def test_refused_before_the_engine(k, fake, make, exc, text):
    with pytest.raises(exc) as info:
        make(k)
    assert type(info.value) is exc and str(info.value).startswith(text)
    assert fake.counts() == (0, 0, 0)


def test_for_od_frees_a_handle_it_cannot_describe(k, fake):
    fake.fake_describe_mode(2)
    with pytest.raises(RuntimeError, match=r"^korvanis error \(code -5\)$"):
        k.BuiltSystem.for_od(1)
    allocs, frees, _ = fake.counts()
    assert allocs == frees == 1


# An engine that breaks the constructor's contract (status 0 without a
# handle, or a failure that hands one out) is refused: a failure never reads
# as a system.
@pytest.mark.parametrize("make", [lambda k: k.BuiltSystem(1, 2), lambda k: k.BuiltSystem.for_od(1)],
                         ids=["new", "for_od"])
@pytest.mark.parametrize("answer", [1, 2], ids=["no handle", "failed with a handle"])
def test_a_constructor_answer_out_of_contract_is_refused(k, fake, make, answer):
    fake.fake_builtsystem_answer(answer)
    with pytest.raises(RuntimeError):
        make(k)


# The kind tags of the C interface's kernel manifest: 0 spk, 1 bpc, 2 tpc,
# 3 gravity, 4 obscodes; anything above is refused, and the record still freed.
@pytest.mark.parametrize("kinds, names", [
    ((1, 3, 2), ["bpc", "gravity", "tpc"]),
    ((3, 1, 0), ["gravity", "bpc", "spk"]),
    ((4, 0, 1), ["obscodes", "spk", "bpc"]),
])
def test_every_kernel_kind_has_its_name(k, fake, kinds, names):
    b = k.BuiltSystem(1, 2, 250.5)
    fake.fake_describe_kinds(*kinds)
    assert [entry["kind"] for entry in b.describe()["kernels"]] == names
    del b
    allocs, frees, _ = fake.counts()
    assert allocs == frees


@pytest.mark.parametrize("kinds, tag", [((0, 4, 5), 5), ((5, 4, 2), 5), ((0, 6, 2), 6)])
def test_an_unknown_kernel_kind_is_refused_and_freed(k, fake, kinds, tag):
    b = k.BuiltSystem(1, 2, 250.5)
    fake.fake_describe_kinds(*kinds)
    with pytest.raises(RuntimeError) as info:
        b.describe()
    assert str(info.value) == f"unknown kernel kind tag {tag} (code -1)"
    del b
    allocs, frees, _ = fake.counts()
    assert allocs == frees
