@app.route('/')
def view(request, limit=parse_limit()):
    data = load(request)
    return render(data)
