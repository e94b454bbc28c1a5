"""A terminal package that fails in every call, as a broken installation does."""


def __getattr__(name):
    if name.startswith("__"):
        raise AttributeError(name)

    def fail(*args, **kwargs):
        raise RuntimeError("terminal exploded in %s" % name)

    return fail
