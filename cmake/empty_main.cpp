// A program that does nothing: it compiles the precompiled headers that other programs reuse.
int main() { return 0; }
