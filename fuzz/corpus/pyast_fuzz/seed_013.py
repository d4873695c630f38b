def f():
    'first\x0csecond'
