// A VBoxManage that accepts every command silently: for tests of the
// controller's own decisions, where the stand-in's bookkeeping would only
// cost time.
int main() {
    return 0;
}
