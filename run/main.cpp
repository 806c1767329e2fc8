// Program entry: the platform's signal handlers first, then the run.
#include "platform/dos_interrupts.h"
#include "run/run_driver.h"

int main(int argc, char** argv)
{
    platform_start();
    return run_scan(argc, argv);
}
