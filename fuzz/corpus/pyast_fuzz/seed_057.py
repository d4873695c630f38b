def x(y): # type: (int) -> None and more
	pass