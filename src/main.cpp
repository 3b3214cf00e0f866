// quelvar: the flexibility app of the hub.
int main() { return 0; }
