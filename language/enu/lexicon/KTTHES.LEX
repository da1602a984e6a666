# The thesaurus of Debian (mythes-en-us); associations users add follow.
idx=/usr/share/mythes/th_en_US_v2.idx
dat=/usr/share/mythes/th_en_US_v2.dat
