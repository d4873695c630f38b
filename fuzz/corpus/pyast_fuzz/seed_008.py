with a as b, c:
    async def f():
        async with d:
            def g(): pass
