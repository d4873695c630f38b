x = 'été'; def_ = 1
def f(): return 'é'
