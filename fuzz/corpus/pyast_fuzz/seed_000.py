def f(a=g(), *, b=h()):
    x = {a(): b(), c(): d()}
    y = p() if q() else r()
    z = len(x)
    return z
