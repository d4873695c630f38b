if True:
    def f(x, /, y, *args, z=lambda: w(), **kw) -> ret(): return q(x)
