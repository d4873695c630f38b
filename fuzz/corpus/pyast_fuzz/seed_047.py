async def x(): # type: ignore
	pass