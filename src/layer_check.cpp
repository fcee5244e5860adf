// The program of each layering check (src/CMakeLists.txt): it is only linked,
// never run. Linking one part's whole archive with the parts below it, and
// nothing else, fails on any call from the part into a part above it.
int main() { return 0; }
