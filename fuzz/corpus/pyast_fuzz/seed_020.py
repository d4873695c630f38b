def f():
    print(len(str(x)))
    x.format(); next(x); obj.next()
    table[0](); make()()
    save(); save(); save()
