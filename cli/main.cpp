#include <cstdio>
int main() { std::puts("orchardline-cli"); return 0; }
