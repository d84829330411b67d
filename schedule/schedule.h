// Next due instant of a job schedule in local time. Pure functions over a time zone that the
// caller passes in; safe from any thread.
#pragma once
