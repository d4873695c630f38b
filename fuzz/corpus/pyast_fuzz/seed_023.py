def f[T: bound(), *Ts, **P](a: ann()) -> T:
    pass
