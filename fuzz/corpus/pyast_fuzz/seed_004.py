def a():
    def b():
        pass
def c():
    pass
