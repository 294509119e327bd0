// The service's program entry.
int main() { return 0; }
