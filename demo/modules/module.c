/* A module of the demo disc, named after one of the SDK's IOP modules
   (MODULES on the disc). The IOP facade serves these modules' services
   itself; the file only has to be an IOP module that starts and stays. */
#ifndef MODULE_NAME
#define MODULE_NAME "module"
#endif

const char demo_module_name[] = MODULE_NAME;

int _start(int argc, char** argv) {
    (void)argc;
    (void)argv;
    return 0; /* resident */
}
