// Carries the precompiled headers that every test program reuses; it runs nothing.
int main() { return 0; }
