// Carries the precompiled headers every test program reuses; never run.
int main() { return 0; }
