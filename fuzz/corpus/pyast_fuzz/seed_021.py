def outer():
    class Inner:
        def method(self): helper()
    return Inner
