match cmd:
    case [x]:
        def in_case(): pass
