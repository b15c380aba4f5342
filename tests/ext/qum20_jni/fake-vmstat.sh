#!/bin/sh
# Stands in for vmstat: prints the fixture a test wrote, whatever the arguments.
# The fixture is $KUV_FAKE_VMSTAT_OUT, or vmstat.out in the working directory.
exec cat -- "${KUV_FAKE_VMSTAT_OUT:-vmstat.out}"
