f = lambda: 0
if x:
    def g(): pass
else:
    try:
        import os
    except E:
        from . import y
    finally:
        def h(): pass
