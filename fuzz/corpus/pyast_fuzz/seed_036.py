f'''{
    a # comment
    =}'''
