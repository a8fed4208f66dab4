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
