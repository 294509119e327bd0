// The test core: a stand-in for the real core program.
int main() { return 0; }
