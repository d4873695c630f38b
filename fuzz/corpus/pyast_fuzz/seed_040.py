
def case(x):
    return 1+1

case(34)
