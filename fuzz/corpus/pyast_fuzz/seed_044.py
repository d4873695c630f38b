def x(): # type: () -> None
	pass