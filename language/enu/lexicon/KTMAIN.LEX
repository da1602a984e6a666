# The US English dictionaries of Debian (hunspell-en-us, mythes-en-us).
aff=/usr/share/hunspell/en_US.aff
dic=/usr/share/hunspell/en_US.dic
