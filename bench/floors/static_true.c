/* A statically linked stand-in for the orchestrator that only succeeds:
   with it as --orvel, a memory figure measures vorpel, not its child. */
int main(void) { return 0; }
