// Carries the precompiled headers that every test shares; an executable of
// its own so that it is compiled exactly like the tests.
int main() { return 0; }
