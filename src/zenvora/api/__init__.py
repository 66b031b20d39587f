"""zenvora.api"""
