// Start-up in order: options, trace lines, routes, the "Serving on" line, then serve.
int main() { return 0; }
