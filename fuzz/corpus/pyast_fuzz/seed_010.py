def f():
    b'not a docstring'
