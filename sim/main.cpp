#include <cstdio>
int main() { std::puts("orchardline-sim"); return 0; }
