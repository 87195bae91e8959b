// A program linked statically, which no dynamic loader runs: the tests' command into which no
// heap can be preloaded.
int main() {
    return 0;
}
