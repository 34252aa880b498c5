/*
 * Hands the command line and both process bodies to process_main, returning its result.
 */
#include "capture_process/capture_process.h"
#include "entry.h"
#include "service/service_host.h"

int main(int argc, char** argv) {
    return tarnwick::process_main(argc, argv,
                                  tarnwick::ModeBodies{tarnwick::run_service_host, tarnwick::capture_main});
}
