def f():
    e() if f() else g()
