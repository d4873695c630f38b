f'{x = !r:>{width}}'
