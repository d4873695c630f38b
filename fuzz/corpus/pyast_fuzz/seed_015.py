@deco
async def f(a,
            b):
    return 1  # trailing comment

# more
