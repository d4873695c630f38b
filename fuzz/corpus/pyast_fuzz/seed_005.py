class K:
    def m1(self):
        pass
    async def m2(self):
        pass
