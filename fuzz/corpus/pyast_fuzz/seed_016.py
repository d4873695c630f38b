import os
class C:
    def m(self):
        return 1
