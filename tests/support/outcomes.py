"""Comparing a package route with its reference route where either may
raise: what each gives is its result, or the type of the error it raises."""


def outcome(call, *args, **kwargs):
    """call(*args, **kwargs), or the type of the error it raises."""
    try:
        return call(*args, **kwargs)
    except Exception as error:  # noqa: BLE001 - the type is what is compared
        return type(error)


def assert_same_outcome(got, want, assert_equal):
    """The same error type, or results that `assert_equal` accepts."""
    if isinstance(want, type) or isinstance(got, type):
        assert got is want
    else:
        assert_equal(got, want)
