def f():
    '''   Summary line
    more
    '''
    return 1
