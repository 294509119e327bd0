// kest-helperctl: the command-line client of the helper.
int main() { return 0; }
