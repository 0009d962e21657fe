/* Native PipeStress library. The application only needs it present and
 * loadable; the version entry point lets a caller check that it loaded. */

int brennic_pipestress_version(void);

int brennic_pipestress_version(void)
{
    return 1;
}
