// The WMI service's program file: the service itself runs inside the
// platform library, so nothing starts this; programs read its version
// resource.
int main() { return 0; }
