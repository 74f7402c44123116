// vantora_client: the window program.
#include "window/client.h"

int main(int argc, char** argv) { return vantora::window::RunClient(argc, argv); }
