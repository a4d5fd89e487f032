g_x = 1
return g_x