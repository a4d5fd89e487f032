// Program entry of tovel.shell.
int main() { return 0; }
