// The executable: everything else lives in the vorpel_core library.
#include "main.h"

int main(int argc, char** argv) { return vorpel::run_main(argc, argv); }
